#!/bin/sh
# Signs Windows files in place with Authenticode (osslsigncode), for release builds: the program,
# the installer's WebView2 Runtime step and the installer itself (cmake/msi.cmake runs it when a
# certificate is configured; tests/msi runs it with a throwaway one).
#
#   sign.sh PKCS12_FILE PASSWORD_FILE TIMESTAMP_URL FILE...
#
# The password is read from PASSWORD_FILE by osslsigncode itself (-readpass), so it appears on no
# command line and in no log. TIMESTAMP_URL may be empty: then the signature carries no
# timestamp and stops verifying when the certificate expires. Microsoft's WebView2Loader.dll is
# never given to this script: it keeps Microsoft's own signature.
set -eu
if [ $# -lt 4 ]; then
    echo "usage: sign.sh PKCS12_FILE PASSWORD_FILE TIMESTAMP_URL FILE..." >&2
    exit 2
fi
pkcs12=$1
password_file=$2
timestamp=$3
shift 3
for file in "$@"; do
    signed=$file.signing
    rm -f "$signed"
    if [ -n "$timestamp" ]; then
        osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n "VARN QELO Desktop" \
            -ts "$timestamp" -in "$file" -out "$signed" >/dev/null
    else
        osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n "VARN QELO Desktop" \
            -in "$file" -out "$signed" >/dev/null
    fi
    mv -f "$signed" "$file"
done
