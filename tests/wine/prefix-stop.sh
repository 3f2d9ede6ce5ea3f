#!/usr/bin/env bash
# Ends every process of the test run's Wine prefix.
WINEPREFIX=$1 wineserver -k >/dev/null 2>&1
exit 0
