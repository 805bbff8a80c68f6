# cmake -DIN=<jar> -DOUT=<file.cc> -P embed_jar.cmake: writes the jar's
# bytes as the array behind integrations/lib/ui_jar.h.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Made from kestrine-ui.jar by android/embed_jar.cmake.\n"
"#include \"integrations/lib/ui_jar.h\"\n\n"
"namespace kst::integrations::lib {\n"
"namespace {\n"
"const unsigned char kJar[${size}] = {\n${bytes}\n};\n"
"}  // namespace\n\n"
"std::string_view UiJar() {\n"
"  return {reinterpret_cast<const char*>(kJar), sizeof kJar};\n"
"}\n\n"
"}  // namespace kst::integrations::lib\n")
