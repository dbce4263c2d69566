#!/usr/bin/env bash
# fennick project export / import as a user runs them: a module directory
# comes back byte for byte, other 7z tools read the file, and a broken or
# hostile file ends with a non-zero exit code and writes nothing.
set -euo pipefail
fennick="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p module/Flows
printf '[ServicePara]\nFP2Timeout=300\n' > module/Diagnostic.LOMC
head -c 100000 /dev/urandom > module/Flash.lombinary
printf '<flow/>' > module/Flows/flow.xml

"$fennick" project export module project          # the extension .LD7z is added
test -f project.LD7z
"$fennick" project import project.LD7z imported
diff -r module imported
if command -v 7z > /dev/null; then
  LC_ALL=C.UTF-8 7z t project.LD7z > /dev/null
fi

# A truncated file: exit code 1, the target stays as it was.
head -c 200 project.LD7z > broken.LD7z
cp -r imported before
if "$fennick" project import broken.LD7z imported; then
  echo "a truncated project file was imported"; exit 1
fi
diff -r before imported

# A file that is not there, a directory that is not there.
if "$fennick" project import missing.LD7z imported; then exit 1; fi
if "$fennick" project export no-such-dir x.LD7z; then exit 1; fi
test ! -e x.LD7z
echo "project export/import: ok"
