/*
 * Ties a release's manifest to the release: its address, its signature check, and its reading into
 * a Metalink and mirror list all go by the release address and that address's last path segment.
 */
#include "update/manifest.h"

#include "download/address.h"

namespace {

// The last segment of the address's path: the file name the publisher gave the release.
std::string FindReleaseFileName(const std::string& releaseAddress) {
    Address address;
    if (!ParseAddress(releaseAddress, &address)) return std::string();
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken;
    // /dl/tilvoro-0.2.exe gives tilvoro-0.2.exe.
    return address.path.substr(address.path.rfind('/') + 1);
}

}  // namespace

std::string MakeManifestAddress(const std::string& releaseAddress, bool httpsBuild) {
    Address address;
    // An http address always passes and an https one only in an https build; any other scheme, a
    // query or fragment, or an address that does not parse gives no manifest.
    if (releaseAddress.find_first_of("?#") != std::string::npos || !ParseAddress(releaseAddress, &address) ||
        (address.scheme != AddressScheme::kHttp &&
         (address.scheme != AddressScheme::kHttps || !httpsBuild))) {
        return std::string();
    }
    return releaseAddress + kManifestSuffix;
}

bool IsManifestSigned(const std::string& manifest, const std::string& signatureText,
                      const UpdatePublicKey& key, float expectedVersion, const std::string& releaseAddress) {
    UpdateSignature signature;
    std::string fileName;
    // The checks stop at the first failure, so the manifest bytes are verified only after the
    // signature parses, passes for the version and names this manifest's file.
    return ReadUpdateSignature(signatureText.data(), signatureText.size(), &signature) &&
           CheckSignatureText(signature, key, expectedVersion) == SignatureCheck::kPassed &&
           FindTrustedField(signature.trustedComment, kManifestFileField, &fileName) &&
           fileName == FindReleaseFileName(releaseAddress) + kManifestSuffix &&
           CheckSignedBytes(manifest, signature.signature, key.key) == SignatureCheck::kPassed;
}

bool ReadReleaseManifest(const std::string& manifest, const std::string& releaseAddress, bool httpsBuild,
                         Metalink* metalink, std::string* mirrorUrls) {
    const std::string fileName = FindReleaseFileName(releaseAddress);
    // Without every hash a mirror that lies would spoil the whole download rather than a piece.
    if (fileName.empty() ||
        ParseMetalink(manifest.data(), manifest.size(), metalink) != MetalinkError::kNone ||
        metalink->name != fileName || metalink->size <= 0 || !metalink->hasFileHash ||
        metalink->pieceLength == 0) {
        return false;
    }
    const AddressScheme allowed = httpsBuild ? AddressScheme::kHttps : AddressScheme::kHttp;
    mirrorUrls->clear();
    for (const MetalinkSource& source : metalink->sources) {
        Address address;
        // A source that repeats the release address, does not parse or has the other scheme is
        // skipped; duplicates among the rest are kept.
        if (source.url == releaseAddress || !ParseAddress(source.url, &address) || address.scheme != allowed)
            continue;
        if (!mirrorUrls->empty()) *mirrorUrls += '\n';
        *mirrorUrls += source.url;
    }
    return !mirrorUrls->empty();
}
