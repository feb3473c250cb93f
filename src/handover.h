// SPDX-License-Identifier: ISC
// A TCP socket bound to FECHA_LISTEN's address, handed from a running
// fecha to the one that replaces it; the protocol is in handover.cpp.

#ifndef FECHA_HANDOVER_H
#define FECHA_HANDOVER_H

#include <string>

#include "address.h"
#include "socket-file.h"

class handover {
public:
	// The listening socket on ADDRESS that a fecha of this user offers,
	// or -1 if none does, or it has not handed it over within a bound.
	int take(const socket_address &address, int &from_pid);

	// Offers the listening socket on standard input, bound to ADDRESS,
	// to the next fecha started on it.  Where the offer's name is
	// taken, it is offered once it is free (try_again).
	void offer(const socket_address &address);

	// The descriptor the loop watches for the offer (a fecha that asks
	// for the socket, or the one it was handed to letting it go), or -1;
	// ready() is called when it is readable.
	int descriptor() const { return events; }
	void ready();

	// Whether the offer waits for its name or a free descriptor: the
	// loop then calls try_again() at its ticks.
	bool waiting() const { return state == offer_state::waiting; }
	void try_again();

	// Whether the socket is shared with another fecha, given or taken.
	bool shared() const { return shared_socket; }

	// At a stop: the socket is offered no more, and the fecha it was
	// taken from offers it again.
	void withdraw();

private:
	enum class offer_state {
		none,    // not offered: never, or withdrawn at a stop
		waiting, // to be offered at a tick: its name taken, or no descriptor for an ask
		offered, // at its name, watched for asks
		handed,  // handed over; the line to the taker watched for its end
	};
	// Why the socket cannot be handed over, each said once.
	enum class cause { directory, name };

	bool directory_usable();
	void say_once(cause c, const std::string &why);
	void answer_asks();
	void hand_to(int asking, int pid);
	void let_name_go();

	socket_address address;
	std::string name;               // where the offer is made, in the handover's directory
	offer_state state = offer_state::none;
	int events = -1;                // epoll: an ask, or the taker gone
	int listener = -1;              // the listening socket, apart from descriptor 0
	int offered = -1;               // the socket at the offer's name, once bound
	socket_file offered_file;
	int taker = -1;                 // the line to the fecha it was handed to, open while that one has it
	int giver = -1;                 // the line to the fecha it was taken from, open while this one has it
	bool shared_socket = false;     // handed over or taken: another fecha may hold it
	bool said[size_t(cause::name) + 1] = {};
};

// This process's handover, of the socket on standard input.
extern handover listener_handover;

#endif
