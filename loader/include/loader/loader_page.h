#pragma once
// The loader page that the main window shows first, in the form the program carries it: the page
// text as one Brotli stream, the hash-source that admits its one inline script, and the nonce
// placeholders that the shell replaces with fresh values each time it serves the page. All of it
// is produced when the program is built (loader/pack_loader_page.cpp).

#include <cstdint>
#include <span>
#include <string_view>

namespace loader {

// The asset key under which the page is stored and served.
inline constexpr std::string_view index_asset_key = "/index.html";

// The page's UTF-8 text, compressed as one standard Brotli stream.
std::span<const std::uint8_t> index_html_brotli();

// "'sha256-…'": the digest of the page's inline script text, byte for byte, in standard Base64.
std::string_view index_script_hash_source();

// The text in the page that stands for the style element's nonce (present exactly once).
std::string_view style_nonce_placeholder();

// The text that would stand for a script nonce; the page carries none, as its script is admitted
// by its hash.
std::string_view script_nonce_placeholder();

} // namespace loader
