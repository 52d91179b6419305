#pragma once
// Writes each seed as its own file into the corpus folder named on the command line.
#include <cstdio>
#include <string>
#include <vector>

inline int WriteSeeds(int argc, char** argv, const std::vector<std::string>& seeds) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  int index = 0;
  for (const std::string& seed : seeds) {
    const std::string name = std::string(argv[1]) + "/seed" + std::to_string(index++);
    FILE* file = fopen(name.c_str(), "wb");
    if (!file || fwrite(seed.data(), 1, seed.size(), file) != seed.size() || fclose(file) != 0) return 1;
  }
  return 0;
}
