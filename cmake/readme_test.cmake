# Fails unless the README's quick start starts where a bare Debian 12
# starts: with no git and no checkout, it says how to install git and
# clone the code before anything is run "from the top of this checkout";
# and its set-up stays the two commands of build.sh (run, test).
# Run as: cmake -DSOURCE=... -P this
cmake_minimum_required(VERSION 3.25)
file(READ ${SOURCE}/README.md readme)
string(FIND "${readme}" "## Quick start" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no Quick start")
endif()
string(SUBSTRING "${readme}" ${start} -1 quick)
string(FIND "${quick}" "\n## " end)
string(SUBSTRING "${quick}" 0 ${end} quick)

string(FIND "${quick}" "from the top of this checkout" checkout)
foreach(step "apt-get install -y git" "git clone ")
  string(FIND "${quick}" "${step}" at)
  if(at EQUAL -1 OR checkout EQUAL -1 OR at GREATER checkout)
    message(SEND_ERROR "the quick start does not say \"${step}\" before "
                       "\"from the top of this checkout\":\n${quick}")
  endif()
endforeach()

string(REGEX MATCHALL "\n\\./build\\.sh [a-z]+" commands "${quick}")
if(NOT commands STREQUAL "\n./build.sh run;\n./build.sh test")
  message(SEND_ERROR "the quick start's set-up is not the two commands "
                     "./build.sh run and ./build.sh test:${commands}")
endif()
