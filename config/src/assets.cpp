/*
 * Serves the app's built-in pages from Brotli streams held in memory. A path is first turned into
 * a table key by asset_key_for_path, and that key then selects the page text, the hash sources for
 * its policy and its content type. embedded_asset_table fills the table, and the lookups leave it
 * unchanged.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include "loader/loader_page.h"

namespace config {

// Decodes in rounds of up to 16384 bytes, so a 40000-byte page takes at least three. The whole
// stream is handed over at the start, so a decoder that asks for more input has met a cut-off
// stream, which is an error.
base::Result<std::string> EmbeddedAssetTable::read(std::string_view key) const {
    auto it = assets.find(std::string(key));
    if (it == assets.end())
        return base::fail("asset not found: " + std::string(key));
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder)
        return base::fail("asset decoder could not be created");
    std::string text;
    const std::uint8_t* next_in = it->second.data();
    std::size_t available_in = it->second.size();
    BrotliDecoderResult result;
    do {
        std::uint8_t buffer[16384];
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        text.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(decoder);
    // Input left over after the end of the stream is a failure too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return base::fail("asset is not a complete Brotli stream: " + std::string(key));
    return text;
}

// A key with no hashes of its own still gets the global ones.
PageHashSources EmbeddedAssetTable::hash_sources(std::string_view key) const {
    PageHashSources sources;
    auto add = [&](const std::vector<CspHash>& hashes) {
        for (const auto& hash : hashes)
            (hash.kind == CspHashKind::script ? sources.scripts : sources.styles)
                .push_back(hash.source);
    };
    add(global_hashes);
    if (auto it = page_hashes.find(std::string(key)); it != page_hashes.end())
        add(it->second);
    return sources;
}

EmbeddedAssetTable embedded_asset_table() {
    EmbeddedAssetTable table;
    table.assets.emplace("/index.html", loader::index_html_brotli());
    table.page_hashes["/index.html"].push_back(
        {CspHashKind::script, std::string(loader::index_script_hash_source())});
    return table;
}

// "index.html", "//index.html", "/" and an empty path all give "/index.html".
std::string asset_key_for_path(std::string_view path) {
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    if (path.empty())
        return "/index.html";
    return "/" + std::string(path);
}

// Suffixes are compared with case, so ".HTML" falls through to the binary type.
std::string_view asset_content_type(std::string_view key) {
    auto ends_with = [&](std::string_view suffix) {
        return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html"))
        return "text/html";
    if (ends_with(".js"))
        return "text/javascript";
    if (ends_with(".css"))
        return "text/css";
    if (ends_with(".svg"))
        return "image/svg+xml";
    if (ends_with(".png"))
        return "image/png";
    return "application/octet-stream";
}

} // namespace config
