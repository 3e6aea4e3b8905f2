# Writes OUT, a source file with the commit the tree was built from
# (tvqProgramCommit()), and rewrites it only when the commit changed, so a
# build after a new commit relinks and an idle build does nothing.
#   cmake -DROOT=SOURCE_DIR -DOUT=FILE -P BuildCommit.cmake
execute_process(COMMAND git -C "${ROOT}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown")  # a source tarball: no repository to ask
else()
  execute_process(COMMAND git -C "${ROOT}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit "-modified")
  endif()
endif()
set(text "#include <string>\nstd::string tvqProgramCommit() { return \"${commit}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
