# Turns the web app's files into a C++ source, so the program serves them
# without finding its source tree: cmake -DWEB_DIR=... -DOUTPUT=... -P embed_web.cmake
file(GLOB files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  # A trailing zero keeps empty files legal C++.
  string(APPEND arrays "const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", std::string_view(reinterpret_cast<const char*>(file${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(source "// Generated from tools/devserver/web by embed_web.cmake. Do not edit.
#include \"web_assets.h\"

namespace obrisk::devserver::detail {
namespace {
${arrays}
const WebAsset assets[] = {
${table}};
}  // namespace

std::span<const WebAsset> webAssets() { return assets; }

}  // namespace obrisk::devserver::detail
")
file(WRITE "${OUTPUT}" "${source}")
