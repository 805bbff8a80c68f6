# cmake -DCXX=<clang++> -DINCLUDES=<dir|dir...> -DSOURCE=lock_check.cc
#       -P lock_check.cmake
#
# Compiles SOURCE as it is, which must pass clean, then with
# KST_LOCK_CHECK_REFUSED defined, which must fail with exactly the lock
# analysis's refusals listed here, one for each unlocked write it adds: a
# write that compiles, or any other error, fails the check.

# What each refusal says, in the order of the functions that make them.
set(refusals
  "writing variable 'last_active' requires holding hub state 'hub_state' exclusively"
  "writing variable 'picks' requires holding mutex 'hub.rt.mu_' exclusively"
  "writing variable 'last_active' requires holding hub state 'hub_state' exclusively"
  "reading variable 'pick_tabs' requires holding hub state 'hub_state'"
  "writing variable 'snapshot' requires holding hub state 'hub_state' exclusively"
  "writing variable 'last_seen' requires holding hub state 'hub_state' exclusively"
  "writing variable 'state' requires holding hub state 'hub_state' exclusively"
  "writing variable 'locked' requires holding hub state 'hub_state' exclusively"
  "writing variable 'state' requires holding hub state 'hub_state' exclusively")

string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(flags -std=c++23 -fsyntax-only -Wthread-safety -Werror=thread-safety)
foreach(dir IN LISTS include_dirs)
  list(APPEND flags -I${dir})
endforeach()

execute_process(COMMAND ${CXX} ${flags} ${SOURCE}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT code EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "the writes under the lock do not compile clean:\n${out}")
endif()

execute_process(COMMAND ${CXX} ${flags} -DKST_LOCK_CHECK_REFUSED ${SOURCE}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
# Each line of the output that reports an error, in order.
string(REGEX MATCHALL "[^\n]*error: [^\n]*" errors "${out}")
set(got)
foreach(line IN LISTS errors)
  string(REGEX REPLACE ".*error: (.*) \\[-Werror,[^]]*\\]$" "\\1" text "${line}")
  list(APPEND got "${text}")
endforeach()
if(code EQUAL 0 OR NOT got STREQUAL refusals)
  list(JOIN refusals "\n  " want_text)
  list(JOIN got "\n  " got_text)
  message(FATAL_ERROR "the lock analysis should refuse exactly:\n  "
          "${want_text}\nit reported:\n  ${got_text}\n\n${out}")
endif()
list(LENGTH refusals n)
message(STATUS "all ${n} unlocked writes refused, none under the lock")
