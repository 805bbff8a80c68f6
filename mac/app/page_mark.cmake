# Writes the app's mark from icons.json (ICONS) as an SVG file of its own
# (OUT), its ink white: cmake -DICONS=... -DOUT=... -P page_mark.cmake
file(READ "${ICONS}" icons)
string(JSON mark GET "${icons}" mark)
string(REPLACE "currentColor" "#fff" mark "${mark}")
if(NOT mark MATCHES "xmlns=")
  string(REPLACE "<svg " "<svg xmlns=\"http://www.w3.org/2000/svg\" " mark "${mark}")
endif()
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${OUT}" "${mark}\n")
