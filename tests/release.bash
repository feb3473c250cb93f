# SPDX-License-Identifier: ISC
# What release.bats and release-tree.bats share: a release is made from a
# commit that names its packages' maintainer.

export release_maintainer="Fecha Packager <packager@example.org>"

# Commits in the clone DIR its packages' maintainer, MAINTAINER, where a
# packager names it: debian/control and the newest entry of
# debian/changelog (what "dch" would write there).
commit_maintainer() { # DIR MAINTAINER
	sed -i "s/^Maintainer: .*/Maintainer: $2/" "$1/debian/control"
	sed -i "0,/^ -- .*  /s/^ -- .*  / -- $2  /" "$1/debian/changelog"
	git -C "$1" -c user.name=Packager -c user.email=packager@example.org \
		commit -q -a -m "The packages' maintainer: $2"
}
