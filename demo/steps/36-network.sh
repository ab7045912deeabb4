#!/usr/bin/env bash
# Runtime utilities: host inventory, name resolution, sockets and poll sets.
"$BUILD/demo/demo_network"
