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
// the next fecha started on it.  Nothing is offered where the offer's
// name is taken.
void offer(const socket_address &address);

// The descriptor the loop watches for a fecha that asks for the socket,
// or -1.
int offer_socket();

// Called when offer_socket() is readable: hands the socket over, once.
void hand_over();

// Whether the socket has been handed over: another fecha listens on it.
bool handed_over();

// At a stop: the socket is offered no more.
void withdraw_offer();

#endif
