#include "update/manifest_download.h"

#include "update/build_settings.h"
#include "update/http_read.h"
#include "update/manifest.h"
#include "update/signature.h"

bool FetchReleaseManifest(const std::string& releaseAddress, float version, bool httpsBuild,
                          Metalink* metalink, std::string* mirrorUrls) {
    const std::string address = MakeManifestAddress(releaseAddress, httpsBuild);
    if (address.empty()) return false;
    // One byte over the bound, so that a larger document is seen as too large, not cut.
    const std::string manifest = ReadWholeFile(address.c_str(), kMaxMetalinkSize + 1);
    if (!ReadReleaseManifest(manifest, releaseAddress, httpsBuild, metalink, mirrorUrls)) return false;
    // A build with a key takes mirrors only from a manifest that key signed for this version.
    if (GetUpdatePublicKey()[0] == '\0') return true;
    UpdatePublicKey key;
    if (!ReadUpdatePublicKey(GetUpdatePublicKey(), &key)) return false;
    const std::string signature = ReadWholeFile((address + kSignatureSuffix).c_str(), kMaxSignatureText + 1);
    return IsManifestSigned(manifest, signature, key, version, releaseAddress);
}
