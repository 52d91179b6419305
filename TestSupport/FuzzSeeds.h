#pragma once
// The main of a fuzz target's seed writer: it is given one argument, the corpus
// folder, and writes each seed there as a file of its own (seed0, seed1, ...).

#include <initializer_list>
#include <span>
#include <string>

namespace testsupport {

// 0 once every seed is written; 1 when a file cannot be written; 2, after a
// usage line, without exactly one argument.
int WriteSeeds(int argc, char** argv, std::span<const std::string> seeds);
inline int WriteSeeds(int argc, char** argv, std::initializer_list<std::string> seeds) {
  return WriteSeeds(argc, argv, std::span<const std::string>(seeds.begin(), seeds.size()));
}

}  // namespace testsupport
