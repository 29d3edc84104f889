// embed-assets: writes a C++ source holding every file of a built web interface, keyed by URL path and
// stored Brotli-compressed, together with the content-security hashes the shell adds to its pages' policy.
//
//   orla_embed_assets <dist folder> <bridge script> <output .cpp>
//
// The output defines the functions declared in src/shell/embedded_assets.h. Files are written in path order
// so that the same input always gives the same output.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

// The policy source form of a script's hash: 'sha256-<base64 of the digest>'.
std::string script_hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha256 failed");
  }
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Hashes of the inline scripts (script elements without a src attribute) of an HTML page, space-separated.
std::string inline_script_hashes(const std::string& html) {
  const std::string l = lower(html);
  std::string hashes;
  std::size_t pos = 0;
  while ((pos = l.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = l.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = l.substr(pos, tag_end - pos);
    const std::size_t close = l.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                          tag.find("\nsrc=") != std::string::npos;
    if (!external) {
      if (!hashes.empty()) hashes += ' ';
      hashes += script_hash(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close;
  }
  return hashes;
}

std::string mime_type(const fs::path& path) {
  const std::string ext = lower(path.extension().string());
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},  {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".txt", "text/plain"}, {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

// A C++ string literal of arbitrary bytes (octal escapes keep it valid whatever follows).
std::string cpp_literal(const std::string& text) {
  std::string out = "\"";
  int column = 0;
  for (unsigned char c : text) {
    if (column > 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      column += 4;
    }
  }
  return out + "\"";
}

std::string bytes_array(const std::string& name, const std::string& data) {
  std::string out = "alignas(16) const unsigned char " + name + "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 24 == 0) out += "\n    ";
    out += std::to_string(static_cast<unsigned char>(data[i]));
    out += ',';
  }
  return out + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: orla_embed_assets <dist folder> <bridge script> <output .cpp>\n";
    return 2;
  }
  try {
    const fs::path dist = argv[1];
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated by orla_embed_assets from the built interface; do not edit.\n"
        << "#include \"shell/embedded_assets.h\"\n\nnamespace orla::shell {\nnamespace {\n\n";
    std::ostringstream table;
    bool has_index = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string content = read_file(files[i]);
      const std::string key = "/" + fs::relative(files[i], dist).generic_string();
      has_index = has_index || key == "/index.html";
      const std::string type = mime_type(files[i]);
      const std::string hashes = type == "text/html" ? inline_script_hashes(content) : "";
      const std::string name = "kFile" + std::to_string(i);
      out << "// " << key << "\n" << bytes_array(name, brotli(content)) << "\n";
      table << "    {" << cpp_literal(key) << ", " << cpp_literal(type) << ", {" << name << ", sizeof " << name << "}, "
            << content.size() << ", " << cpp_literal(hashes) << "},\n";
    }
    if (!has_index) throw std::runtime_error("the interface has no /index.html");
    const std::string bridge = read_file(argv[2]);
    out << "const EmbeddedAsset kAssets[] = {\n"
        << table.str() << "};\n\n}  // namespace\n\n"
        << "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
        << "std::string_view bridge_script_template() {\n  return " << cpp_literal(bridge) << ";\n}\n\n"
        << "std::string_view bridge_script_hash() { return " << cpp_literal(script_hash(bridge)) << "; }\n\n"
        << "}  // namespace orla::shell\n";

    const fs::path output = argv[3];
    const std::string text = out.str();
    // Leave an unchanged output untouched so that nothing depending on it rebuilds.
    if (fs::exists(output) && read_file(output) == text) return 0;
    // Through a temporary file and a rename: a failed or interrupted run never leaves a truncated source
    // that a later build would compile (or find "unchanged").
    fs::path temp = output;
    temp += ".tmp";
    {
      std::ofstream file(temp, std::ios::binary | std::ios::trunc);
      file << text;
      file.close();  // the last bytes are written here: only now does the stream know it failed
      if (!file) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, output);
  } catch (const std::exception& e) {
    std::cerr << "orla_embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
