// INI documents from the fuzzer's bytes: as a file (UTF-16LE or anything else)
// and as decoded text, written back and read again; then as the application's
// config.ini and Project.ini.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/app_config.h"
#include "app/engine_settings.h"
#include "fuzz/fuzz_input.h"
#include "support/ini_file.h"

namespace {

bool HasValueEndingInBlank(const tessel::IniFile& doc) {
  for (const tessel::IniSection* section : doc.Sections(false))
    for (const tessel::IniKey* key : section->Keys(false)) {
      const std::string& value = key->Value();
      if (!value.empty() && std::string_view(" \t\r").find(value.back()) != std::string_view::npos) return true;
    }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const fuzz::MemoryFile file(data, size);
  IniFile fromFile;
  if (file.ok()) fromFile.Load(file.Path(), false);

  // What is written must read back as the same document. A value keeps the
  // blanks before a comment that ended it, and a written line loses them when
  // read, so only such a document may change, and only once.
  IniFile doc;
  doc.Parse(std::string_view(reinterpret_cast<const char*>(data), size), false);
  for (bool creationOrder : {false, true}) {
    const std::string written = doc.Serialize(creationOrder);
    IniFile again;
    again.Parse(written, false);
    const std::string rewritten = again.Serialize(creationOrder);
    if (rewritten != written && !HasValueEndingInBlank(doc)) std::abort();
    IniFile third;
    third.Parse(rewritten, false);
    if (third.Serialize(creationOrder) != rewritten) std::abort();
  }

  const std::string& folder = fuzz::ScratchFolder();
  if (!fuzz::WriteFile(folder + "config.ini", data, size) || !fuzz::WriteFile(folder + "Project.ini", data, size))
    return 0;
  AppConfig config(folder);
  config.LoadConfig(nullptr);
  config.LoadSystemSettings(nullptr);
  if (config.LoadProject(nullptr)) config.SaveProject(nullptr);
  FlashJobOptions options;
  ApplyConfigIni(folder, options, nullptr);
  return 0;
}
