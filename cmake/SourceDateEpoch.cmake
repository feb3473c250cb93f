# SPDX-License-Identifier: ISC
# Sets SOURCE_DATE_EPOCH, unless it is set, to the time of the source's
# own last commit: the one time a release's files and dates may carry.
# Read when a package or an install is made, not when the build is
# configured, so that a tree configured long ago gives the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}/.." REALPATH)
  # git archive writes the commit and its time into cmake/source-commit;
  # in a checkout it holds the placeholder.
  file(STRINGS "${source}/cmake/source-commit" stamp LIMIT_COUNT 1)
  if(stamp MATCHES "^[0-9a-f]+ ([0-9]+)$")
    set(epoch "${CMAKE_MATCH_1}")
  else()
    # A checkout: its own history, never that of a repository that
    # happens to hold the tree.
    execute_process(
      COMMAND git -C "${source}" rev-parse --show-toplevel
      OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      get_filename_component(top "${top}" REALPATH)
    endif()
    if(NOT top STREQUAL source)
      message(FATAL_ERROR "${source} is neither a git checkout of fecha nor a tree from git archive: "
        "set SOURCE_DATE_EPOCH to the time of the commit it holds")
    endif()
    execute_process(
      COMMAND git -C "${source}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
