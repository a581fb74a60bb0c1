"""Test client of the controller's online protocol, written from the protocol's
description alone, layer by layer: the TCP block driver's frames
(blkdrvtcp) and the router packet (router). Standard library only."""
