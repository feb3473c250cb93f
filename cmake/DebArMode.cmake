# SPDX-License-Identifier: ISC
# Run by cpack after it has made the package: CPack gives each member of
# the .deb's ar archive the mode its file had on disk, which follows the
# umask of whoever builds.  dpkg ignores those modes; they are set here to
# 0644, as dpkg-deb writes them, so that the package's bytes do not
# depend on the umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${package}" size)
  set(offset 8) # past "!<arch>\n"
  while(offset LESS size)
    # A member's header: name 16, time 12, owner 6, group 6, mode 8,
    # size 10, magic 2; its data is padded to an even length.
    math(EXPR size_at "${offset} + 48")
    file(READ "${package}" member_size OFFSET ${size_at} LIMIT 10)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_at "${offset} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=$1 conv=notrunc status=none"
        "${package}" ${mode_at}
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
