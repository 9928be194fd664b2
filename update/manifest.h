// The release's manifest: a Metalink v4 file beside the release (its address followed by ".meta4")
// that names mirrors of the release with its size and SHA-256 hashes, so the release can be
// fetched from all of them at once. It only adds sources: a manifest that is missing, unsigned
// (in a build with a key), unreadable or not about this release leaves the one address, and the
// release's own checks apply to the result either way. Platform-free.
#pragma once

#include <string>

#include "download/metalink.h"
#include "update/signature.h"

constexpr char kManifestSuffix[] = ".meta4";
// The trusted comment's field that names the signed manifest's file ("file:tilvoro-0.2.exe.meta4").
constexpr char kManifestFileField[] = "file:";

// The manifest's address: the release address and ".meta4"; empty, for no manifest, when the
// address has a query or a fragment (a signed CDN address holds for its own path only) or is not
// one the build fetches (an https one in a build without https, which must stay plain HTTP).
std::string MakeManifestAddress(const std::string& releaseAddress, bool httpsBuild);

// Whether signatureText, with key, signs manifest for the version the settings offer and names
// the manifest's own file (the release's file name and ".meta4"), as the kit signs it.
bool IsManifestSigned(const std::string& manifest, const std::string& signatureText,
                      const UpdatePublicKey& key, float expectedVersion, const std::string& releaseAddress);

// Reads manifest for the release at releaseAddress: a Metalink of the release's file name with its
// size, whole-file and piece hashes, and at least one mirror the build may fetch (https only in a
// build for https, http only in one without). *mirrorUrls gets those mirrors, one a line, in the
// manifest's order of preference, the release address itself left out. False: no manifest to use.
bool ReadReleaseManifest(const std::string& manifest, const std::string& releaseAddress, bool httpsBuild,
                         Metalink* metalink, std::string* mirrorUrls);
