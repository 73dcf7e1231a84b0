#!/usr/bin/env bash
echo "The scan tool is not built yet: run ./run-tests.sh for the parts that exist."
exit 1
