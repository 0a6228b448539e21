// SPDX-License-Identifier: MIT
// many_ports.h - wire_bench's measures of many ports in one process: what the links
// cost the bench, one wiretalk --test and one wirelisten --test over 64 links beside a
// pair of programs a link, and the peak resident sizes of both over a long run.
#ifndef MANY_PORTS_H
#define MANY_PORTS_H

namespace wirebench {

// The bench's own CPU time a megabyte it carries, on each kind of link, under a pair of
// programs a link.
void LinkCost();

// One sender and one receiver over 64 links beside 64 pairs on the same kind of links.
void ManyPorts();

// Peak resident sizes of one sender and one receiver over 16 links after a minute and
// after minutes.
void Soak(int minutes);

} // namespace wirebench

#endif
