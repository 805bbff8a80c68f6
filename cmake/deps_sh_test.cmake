# Runs scripts/deps.sh run against stand-ins for apt-get, dpkg-query and
# sudo (deps_sh_fixture/), with every package missing, and fails unless,
# before apt-get starts installing (its downloads take minutes on a new
# machine with nothing to show), it says how many packages it installs and
# how much it downloads.
# Run as: cmake -DSOURCE=... -DBUILD=... -P this
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${BUILD})
file(MAKE_DIRECTORY ${BUILD})
set(calls ${BUILD}/calls)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env
          PATH=${SOURCE}/cmake/deps_sh_fixture:$ENV{PATH}
          DEPS_SH_CALLS=${calls}
          ${SOURCE}/scripts/deps.sh run
  # Standing for the terminal a user runs it from.
  INPUT_FILE ${SOURCE}/cmake/deps_sh_test.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/deps.sh run failed:\n${out}${err}")
endif()

# The packages the run set names, each with the one more that the
# stand-in makes it need, each file 1.5 MB.
string(REGEX MATCH "deps.sh: missing: [^\n]*" missing_line "${err}")
string(REPLACE "deps.sh: missing: " "" missing "${missing_line}")
string(REPLACE " " ";" missing "${missing}")
list(LENGTH missing named)
if(named EQUAL 0)
  message(FATAL_ERROR "scripts/deps.sh named no missing package:\n${err}")
endif()
math(EXPR count "${named} * 2")
math(EXPR megabytes "(${count} * 15 + 5) / 10")
set(want "deps.sh: installing ${count} packages, the ${named} missing and "
         "what they need: about ${megabytes} MB to download first")
string(JOIN "" want ${want})
string(FIND "${err}" "${want}" said_at)
string(FIND "${err}" "Setting up" set_up_at)
if(said_at EQUAL -1)
  message(SEND_ERROR "scripts/deps.sh does not say what it installs:\n"
                     "${err}\nwant the line:\n${want}")
elseif(set_up_at EQUAL -1 OR said_at GREATER set_up_at)
  message(SEND_ERROR "scripts/deps.sh says what it installs only after "
                     "installing:\n${err}")
endif()
# And it said so before apt-get installed anything, which comes last.
file(STRINGS ${calls} called)
list(GET called -1 last)
if(NOT last MATCHES "^apt-get -qq -o Dpkg::Use-Pty=0 install -y ")
  message(SEND_ERROR "apt-get's last call is not the install:\n${last}")
endif()
# apt-get reads nothing from the user's terminal: where that is its
# input, Debian 12's sudo (use_pty) runs it in a terminal of its own and
# holds the user's in raw mode meanwhile, so each line printed under it
# started where the last one ended.
file(STRINGS ${calls}.input inputs)
list(LENGTH inputs input_count)
if(input_count EQUAL 0)
  message(SEND_ERROR "apt-get was never run to change the machine")
endif()
foreach(input ${inputs})
  if(NOT input MATCHES " from /dev/null$")
    message(SEND_ERROR "apt-get reads from the user's input: ${input}")
  endif()
endforeach()
