# SPDX-License-Identifier: ISC
# Sets SOURCE_DATE_EPOCH, unless it is set, to the time of the source's
# last commit: the one time a release's files and dates may carry.  Read
# when a package or an install is made, not when the build is
# configured, so that a tree configured long ago gives the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  execute_process(
    COMMAND git -C "${source}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR epoch STREQUAL "")
    # Not a git checkout: a tree from git archive, whose files all carry
    # the commit's time.
    file(TIMESTAMP "${source}/NEWS" epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
