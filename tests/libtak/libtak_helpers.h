#pragma once
// Shared pieces of the LibTAK tests: ownership of library buffers, hex and sample bytes.
// The temporary folder and the runner of outside tools (the openssl command line, nm)
// are the header-only ones of testing/, which keep these tests free of the project's
// libraries.
#include <memory>
#include <string>
#include <string_view>

#include "tak.h"
#include "testing/run_program.h"
#include "testing/sample_bytes.h"
#include "testing/temp_folder.h"

namespace tessel::tak_test {

struct TakFree {
  void operator()(void* block) const { TAK_Free(block); }
};
template <class T>
using TakPtr = std::unique_ptr<T, TakFree>;

using testing::ProgramRun;
using testing::ReadBytes;
using testing::RunProgram;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::WriteBytes;

std::string ToHex(std::string_view bytes);
// Reproducible bytes of every value, different for every seed.
std::string SampleBytes(size_t count, unsigned seed);

}  // namespace tessel::tak_test
