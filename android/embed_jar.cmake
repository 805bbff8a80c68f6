# cmake -DIN=<jar> -DOUT=<file.cc> -P embed_jar.cmake: writes the jar's
# bytes as the array behind integrations/lib/ui_jar.h, once they are what a
# device's app_process loads: a zip archive whose one entry is classes.dex,
# deflated. Anything else stops the build here, before kst carries it.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")

function(refuse why)
  message(FATAL_ERROR "${IN} is not a zip archive whose one entry is "
                      "classes.dex, deflated: ${why}")
endfunction()

# The little-endian number of `bytes` bytes at byte offset `at`.
function(zip_number out at bytes)
  math(EXPR end "(${at} + ${bytes}) * 2")
  if(end GREATER n)
    refuse("it ends inside its own directory")
  endif()
  set(value 0)
  math(EXPR i "${at} + ${bytes} - 1")
  while(i GREATER_EQUAL at)
    math(EXPR pos "${i} * 2")
    string(SUBSTRING "${hex}" ${pos} 2 byte)
    math(EXPR value "(${value} << 8) + 0x${byte}")
    math(EXPR i "${i} - 1")
  endwhile()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The end record, then the one central directory entry it points to: the
# parts a zip reader goes by.
string(FIND "${hex}" "504b0506" end_at REVERSE)
math(EXPR odd "${end_at} % 2")
if(end_at LESS 0 OR odd)
  refuse("it has no end record")
endif()
math(EXPR end_at "${end_at} / 2")
math(EXPR at "${end_at} + 10")
zip_number(entries ${at} 2)
if(NOT entries EQUAL 1)
  refuse("it has ${entries} entries")
endif()
math(EXPR at "${end_at} + 16")
zip_number(entry_at ${at} 4)
math(EXPR pos "${entry_at} * 2")
string(SUBSTRING "${hex}" ${pos} 8 signature)
if(NOT signature STREQUAL "504b0102")
  refuse("its directory entry is damaged")
endif()
math(EXPR at "${entry_at} + 28")
zip_number(name_size ${at} 2)
math(EXPR pos "(${entry_at} + 46) * 2")
math(EXPR name_hex_size "${name_size} * 2")
string(SUBSTRING "${hex}" ${pos} ${name_hex_size} name_hex)
if(NOT name_hex STREQUAL "636c61737365732e646578")
  set(name "")
  string(REGEX MATCHALL ".." name_bytes "${name_hex}")
  foreach(byte ${name_bytes})
    math(EXPR code "0x${byte}")
    string(ASCII ${code} char)
    string(APPEND name "${char}")
  endforeach()
  refuse("its entry is \"${name}\"")
endif()
math(EXPR at "${entry_at} + 10")
zip_number(method ${at} 2)
if(NOT method EQUAL 8)
  refuse("classes.dex is stored with method ${method}, not deflated (8)")
endif()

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
