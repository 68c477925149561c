#!/bin/sh
# Starts touchdesk on the board from its install folder, the working directory
# that holds its pictures, the game and the learned code files.
cd "$(dirname "$(readlink -f "$0")")" || exit 1
exec ./touchdesk
