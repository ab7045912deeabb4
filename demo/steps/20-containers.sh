#!/usr/bin/env bash
# Runtime utilities: lists, splay and red-black trees, hash tables.
"$BUILD/demo/demo_containers"
