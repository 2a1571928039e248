#pragma once
// The package manifest: a JSON description of a package for the builder
// (documented in the README, section "Package manifest"). File paths in it
// are relative to the manifest's folder.
#include <string>

#include "image/package_builder.h"

namespace tessel {

bool LoadPackageManifest(const std::string& path, PackageSpec& spec, std::string* error = nullptr);
bool ParsePackageManifest(const std::string& json, const std::string& folder, PackageSpec& spec,
                          std::string* error = nullptr);
// JSON text of a spec whose inputs are all files; paths are written as given,
// the parameter text as the file `parameterFile`.
std::string PackageManifestText(const PackageSpec& spec, const std::string& parameterFile);

}  // namespace tessel
