#!/usr/bin/env bash
# Every path of our tree that a comment names (folder/file.ext, such as
# client/vfs/vfsops.h) exists: a comment that points a reader at a file
# which was renamed or removed fails here. In sources only comments count
# (// and /* */ in C and C++, # in scripts and CMake); a Markdown file is
# read whole.
# Usage: named_paths.sh <source root> [file...]   (files relative to the
# root; none: every source of the tree)
# A path counts as ours when its first folder is one at the root, or one in
# the folder of the file that names it or a folder above that; it must then
# exist from that folder.
set -euo pipefail
cd "$1"
shift
if [ $# -eq 0 ]; then
  mapfile -t files < <(find . \( -name build -o -name '.*' \) -prune -o -type f \
    \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.inc' -o -name '*.y' -o -name '*.l' \
       -o -name '*.sh' -o -name '*.py' -o -name CMakeLists.txt -o -name '*.cmake' -o -name Makefile \) -print |
    sed 's#^\./##' | sort)
else
  files=("$@")
fi

perl -e '
use strict;
use warnings;
my $bad = 0;
my $path = qr#(?<![\w./~:\$-])((?:[A-Za-z0-9_][\w.+-]*/)+[\w+-][\w.+-]*\.[A-Za-z0-9]+)(?![\w/*{])#;
for my $file (@ARGV) {
    open(my $fh, "<", $file) or die "$file: $!\n";
    local $/;
    my $src = <$fh>;
    close $fh;
    my @text;
    if ($file =~ /\.md$/) {
        @text = ($src);
    } elsif ($file =~ /\.(h|cpp|c|inc|y|l)$/) {
        # Strings and character literals are skipped so that what looks
        # like a comment inside one is not taken for one.
        while ($src =~ m{("(?:\\.|[^"\\\n])*")|(\x27(?:\\.|[^\x27\\\n])*\x27)|(//[^\n]*)|(/\*.*?\*/)}gs) {
            push @text, defined $3 ? $3 : $4 if defined $3 or defined $4;
        }
    } else {
        while ($src =~ m{(?:^|[ \t])#([^\n]*)}gm) {
            push @text, $1;
        }
    }
    (my $dir = $file) =~ s{/?[^/]*$}{};
    my @from = ("");
    my @parts = split m{/}, $dir;
    for my $i (1 .. @parts) {
        push @from, join("/", @parts[0 .. $i - 1]) . "/";
    }
    my %seen;
    for my $t (@text) {
        while ($t =~ /$path/g) {
            my $p = $1;
            next if $seen{$p}++;
            (my $top = $p) =~ s{/.*}{};
            my @bases = grep { -d "$_$top" } @from;
            next unless @bases;
            next if grep { -e "$_$p" } @bases;
            print "$file: $p\n";
            $bad = 1;
        }
    }
}
exit $bad;
' "${files[@]}" && echo "ok: every path named exists"
