// SPDX-License-Identifier: ISC
#include "socket-file.h"

#include <cerrno>
#include <cstdio>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std;

bool socket_file::own_name(const string &path, socket_address &own)
{
	const string pid = to_string(getpid());
	const string directory = path.substr(0, path.rfind('/') + 1);
	string problem;
	for (const string &candidate : {path + "." + pid, directory + "." + pid})
		if (parse_address(candidate.c_str(), own, problem))
			return true;
	return false;
}

bool socket_file::bind_beside(int fd, const string &at, mode_t mode, int backlog)
{
	socket_address name;
	if (!own_name(at, name)) {
		errno = ENAMETOOLONG;
		return false;
	}
	path = at;
	own = describe(name);
	struct stat there;
	// What a process of this pid left there, never another file.
	if (lstat(own.c_str(), &there) == 0 && S_ISSOCK(there.st_mode))
		unlink(own.c_str());
	// The mode comes with the file, by the umask at the bind, never by
	// a chmod of its name afterwards: in a directory another user may
	// write, the name could by then be a symlink to a file of fecha's
	// user.  The file's device and inode say later whether the path
	// still leads to it.
	const mode_t umask_was = umask(~mode & 0777);
	const int bound = bind(fd, name.get(), name.length);
	umask(umask_was);
	if (bound != 0)
		return false;
	if (listen(fd, backlog) != 0 || lstat(own.c_str(), &there) != 0)
		return give_up();
	device = there.st_dev;
	inode = there.st_ino;
	return true;
}

// The socket's own name goes, and errno stays what it was.
bool socket_file::give_up()
{
	const int e = errno;
	unlink(own.c_str());
	own.clear();
	errno = e;
	return false;
}

bool socket_file::replace()
{
	if (rename(own.c_str(), path.c_str()) != 0)
		return give_up();
	own.clear();
	placed = true;
	return true;
}

bool socket_file::place_if_free()
{
	// A link, unlike a rename, never takes the path from a socket that
	// is there.  A file there whose socket refuses is what a process
	// that ended without removing it left: it goes, once.  Two that
	// find the same such file at once may both remove it, and the
	// second then the first one's link: the first keeps a socket no
	// one finds, and serves on as if it had found the path taken.
	for (int tries = 0; tries < 2; tries++) {
		if (link(own.c_str(), path.c_str()) == 0) {
			unlink(own.c_str());
			own.clear();
			placed = true;
			return true;
		}
		if (errno != EEXIST)
			break;
		socket_address there;
		string problem;
		if (!parse_address(path.c_str(), there, problem))
			break;
		const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (probe < 0)
			break;
		const bool refused = connect(probe, there.get(), there.length) != 0 && errno == ECONNREFUSED;
		close(probe);
		if (!refused) {
			errno = EADDRINUSE;
			break;
		}
		unlink(path.c_str());
	}
	return give_up();
}

void socket_file::remove()
{
	struct stat there;
	if (placed && lstat(path.c_str(), &there) == 0 && there.st_dev == device && there.st_ino == inode)
		unlink(path.c_str());
	if (!own.empty())
		unlink(own.c_str());
	placed = false;
	own.clear();
}
