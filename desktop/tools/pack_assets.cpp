// Build tool: packs a front-end build output folder into the program's asset
// blob. Every file becomes one Brotli-compressed entry keyed by its path
// ("/assets/index.js"); every script file's SHA-256 is recorded in the
// hash-source form "'sha256-<base64>'".
//
//   korvane_pack_assets <output file> <folder>
#include "framework/assets.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;
using korvane_desktop::framework::assets::PackedFile;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: korvane_pack_assets <output file> <folder>\n";
    return 2;
  }
  const fs::path out_path = argv[1];
  const fs::path root = argv[2];
  try {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<PackedFile> packed;
    std::vector<std::string> hashes;
    for (const auto& f : files) {
      std::string rel = "/" + fs::relative(f, root).generic_string();
      std::string data = read_all(f);
      std::string ext = f.extension().string();
      if (ext == ".js" || ext == ".mjs") hashes.push_back(korvane_desktop::framework::assets::sha256_hash_source(data));
      packed.push_back(PackedFile{rel, compress(data), data.size()});
    }
    if (std::none_of(packed.begin(), packed.end(), [](const PackedFile& p) { return p.path == "/index.html"; })) {
      std::cerr << "korvane_pack_assets: " << root << " has no index.html\n";
      return 1;
    }
    std::string blob = korvane_desktop::framework::assets::encode_pack(packed, hashes);
    fs::path tmp = out_path;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
  } catch (const std::exception& e) {
    std::cerr << "korvane_pack_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
