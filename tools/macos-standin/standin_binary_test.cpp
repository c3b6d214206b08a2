// The product starts the stand-in once per route change, thousands of times for a long bypass
// list, so how it starts is what such a list costs: without a program interpreter (the dynamic
// loader mapping and relocating shared libraries) a start is a fraction of the time.
#include <elf.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "trelm_test_paths.h"

namespace trelm::standin {
namespace {

std::vector<Elf64_Phdr> ProgramHeaders(const char* path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return {};
  std::vector<Elf64_Phdr> headers(header.e_phnum);
  file.seekg(static_cast<std::streamoff>(header.e_phoff));
  for (auto& program : headers) {
    if (!file.read(reinterpret_cast<char*>(&program), sizeof program)) return {};
  }
  return headers;
}

TEST(StandinBinaryTest, StartsWithoutTheDynamicLoader) {
  const auto headers = ProgramHeaders(TRELM_MACOS_STANDIN_PATH);
  ASSERT_FALSE(headers.empty()) << TRELM_MACOS_STANDIN_PATH;
  for (const auto& program : headers) {
    EXPECT_NE(program.p_type, PT_INTERP) << "the stand-in names a program interpreter";
    EXPECT_NE(program.p_type, PT_DYNAMIC) << "the stand-in is linked against shared libraries";
  }
}

}  // namespace
}  // namespace trelm::standin
