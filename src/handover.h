// SPDX-License-Identifier: ISC
// A TCP socket bound to FECHA_LISTEN's address, handed from a running
// fecha to the one that replaces it.

#ifndef FECHA_HANDOVER_H
#define FECHA_HANDOVER_H

#include "address.h"

// The listening socket on ADDRESS that a fecha of this user offers, or
// -1 if none does, or it has not handed it over within a bound.
int taken_over(const socket_address &address, int &from_pid);

// Offers the listening socket on standard input, bound to ADDRESS, to
// the next fecha started on it.  Where the offer's name is taken, it is
// offered once it is free (offer_again).
void offer(const socket_address &address);

// The descriptor the loop watches for the offer (a fecha that asks for
// the socket, or the one it was handed to letting it go), or -1.
int offer_socket();

// Called when offer_socket() is readable: hands the socket over.
void hand_over();

// Whether the offer waits for its name or a free descriptor: the loop
// then calls offer_again() at its ticks.
bool offer_pending();
void offer_again();

// Whether the socket is shared with another fecha by a handover, given
// or taken.
bool shared_by_handover();

// At a stop: the socket is offered no more, and the fecha it was taken
// from offers it again.
void withdraw_offer();

#endif
