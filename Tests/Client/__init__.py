"""Test client of the controller's online protocol, written from the protocol's
description alone, layer by layer: the TCP block driver's frames
(blkdrvtcp), the UDP block driver's datagrams and addresses (blkdrvudp), the
router packet (router), the router's address protocol with this client as
a parent router (addressing), the name service with a network scan as a
tool makes it (nameservice), the channel layer (channel), the tag encoding
of requests and replies (tags), the device, settings and shell services
(services) and the application services (applications). Standard library
only."""
