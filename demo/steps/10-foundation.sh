#!/usr/bin/env bash
# Runtime utilities: start-up, logging and install directories.
"$BUILD/demo/demo_foundation"
