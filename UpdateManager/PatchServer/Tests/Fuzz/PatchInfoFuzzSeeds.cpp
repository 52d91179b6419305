// Writes the patch description fuzzer's seed corpus into a folder.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string seeds[] = {
      "PatchVersion=x0123456789abcdef0123456789abcdef\r\nRootHash=0123456789abcdef0123456789abcdef\r\n"
      "RDBHash-7=00112233445566778899aabbccddeeff\r\nPatcherSetupHash=ffeeddccbbaa99887766554433221100\r\n",
      " PatchVersion = 1.0 \nRootHash=a=b=c\rjunk\n\n=v\nk=",
      "k=" + std::string(1500, 'v') + "\nb=2",
  };
  int index = 0;
  for (const std::string& seed : seeds) {
    const std::string name = std::string(argv[1]) + "/seed" + std::to_string(index++);
    FILE* file = fopen(name.c_str(), "wb");
    if (!file || fwrite(seed.data(), 1, seed.size(), file) != seed.size() || fclose(file) != 0) return 1;
  }
  return 0;
}
