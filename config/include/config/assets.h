#pragma once
// The embedded asset table: the pages the program carries, each stored as one Brotli stream,
// with the hash-sources of their inline scripts and styles.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/window.h"

namespace config {

enum class CspHashKind { script, style };

struct CspHash {
    CspHashKind kind;
    std::string source; // "'sha256-…'"
};

struct EmbeddedAssetTable {
    std::map<std::string, std::span<const std::uint8_t>> assets; // key ("/index.html") → Brotli
    std::vector<CspHash> global_hashes;                          // for every page
    std::map<std::string, std::vector<CspHash>> page_hashes;     // by page key

    // The asset's bytes, decompressed. Fails with "asset not found: {key}" or a decoder error.
    base::Result<std::string> read(std::string_view key) const;
    // The hash-sources that apply to the page: every page's, then the page's own.
    PageHashSources hash_sources(std::string_view key) const;
};

// The table the program carries: the loader page under "/index.html".
EmbeddedAssetTable embedded_asset_table();

// Maps a request path ("index.html", "/", "/index.html") to its asset key.
std::string asset_key_for_path(std::string_view path);

// The content type of an asset, by its key's ending.
std::string_view asset_content_type(std::string_view key);

} // namespace config
