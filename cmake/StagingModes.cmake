# SPDX-License-Identifier: ISC
# Run by cpack before it makes the package: the files it has installed
# for it get the modes a package gives them, 0755 for directories and
# programs and 0644 for the rest, whatever the umask of whoever builds
# (under 027 a package left /usr/lib/cgi-bin unreadable to the web
# server, which answered 403).
execute_process(
  COMMAND find "${CPACK_TEMPORARY_DIRECTORY}"
    ( -type d -exec chmod 0755 {} + )
    -o ( -type f -perm -u+x -exec chmod 0755 {} + )
    -o ( -type f ! -perm -u+x -exec chmod 0644 {} + )
  COMMAND_ERROR_IS_FATAL ANY)
