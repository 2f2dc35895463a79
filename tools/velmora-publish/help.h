/*
 * Holds the help texts as compile-time string views over raw literals, so they need no allocation
 * and stay valid for the whole run. Line breaks and indentation inside a literal are part of the
 * text. A closing parenthesis directly followed by a double quote ends a literal, so that pair
 * cannot occur within one. Some limits and rules quoted here live as code elsewhere, and nothing
 * ties the two together at compile time.
 */
#pragma once

#include <string_view>

// The --help texts of velmora-publish and of each of its commands; the manual page is made from
// the first.
namespace velmora::publish::help {

// The synopsis repeats each command's own, so a changed option is edited here and in that
// command's text. Nested brackets carry meaning: --level and --deltas stand inside those of
// --compress because they refine it. The statuses let a script tell a failed run (1) from a
// mistyped call (2).
inline constexpr std::string_view usage = R"(Usage: velmora-publish keygen KEYFILE
       velmora-publish pubkey KEYFILE
       velmora-publish build --key KEYFILE --build N [--protocol N] [--minimum-launcher N]
                             [--compress [--level N] [--deltas N]] [--reset] [--quiet]
                             APP_DIR CHANNEL_DIR
       velmora-publish verify --key KEYFILE [--ca FILE] [--quiet] CHANNEL
       velmora-publish push --key KEYFILE [--endpoint URL] [--public URL] [--ca FILE] [--quiet]
                            CHANNEL_DIR s3://BUCKET/PREFIX
       velmora-publish prune CHANNEL_DIR --keep N [--dry-run]
       velmora-publish cost CHANNEL_DIR
       velmora-publish COMMAND --help | --help | --version

Makes the publisher's Ed25519 key and turns a game bundle into a signed update channel.

  keygen   write a new private key to KEYFILE and print its public key line
  pubkey   print the public key line of the private key in KEYFILE
  build    publish the bundle APP_DIR into the channel folder CHANNEL_DIR
  verify   prove that a channel folder or https URL serves what every launcher accepts
  push     upload a channel folder to an S3-compatible object store, then verify it
  prune    remove the objects that only builds older than the last N need
  cost     tell what a player on each kept build downloads to reach the current one

Each command answers --help with its options.

Exit status: 0 done, 1 failed, 2 wrong usage.
)";

// The 44 characters follow from the key's size: an Ed25519 public key has 32 bytes, base64 turns
// each started group of 3 into 4 characters, and 11 groups give 44, the last one padded. An
// existing key matters because launchers hold its public half: with the private key lost, no later
// manifest could be signed that they accept.
inline constexpr std::string_view keygenUsage = R"(Usage: velmora-publish keygen KEYFILE

Makes a new Ed25519 private key and writes it to KEYFILE as PEM PKCS#8, readable by its owner
only (0600). An existing KEYFILE is never overwritten. Prints the public key line, 44 base64
characters, which the launcher's publisher.txt resource holds. The private key is never printed.
)";

// An Ed25519 public key can be computed from its private key, so KEYFILE alone is enough to
// recover a lost line, and repeated runs print the same one.
inline constexpr std::string_view pubkeyUsage = R"(Usage: velmora-publish pubkey KEYFILE

Prints the public key line (44 base64 characters, for the launcher's publisher.txt resource) of
the Ed25519 private key in KEYFILE, a PEM file as keygen or `openssl genpkey -algorithm ed25519`
writes it.
)";

// The text restates rules that code applies, so both change together: the upper bound of 8 for
// --deltas is maximumBases, three quarters is deltaShare (75 percent), and the rule on a growing N
// is Growth's. In the --deltas entry the first N is that option's count, while "below N" means the
// build number: with 5, 4 and 2 kept, --build 6 --deltas 2 takes 5 and 4. Growth::refusal() sends
// readers to the --reset entry here, and Bases::chunks() names --deltas 0 as a way out.
inline constexpr std::string_view buildUsage =
    R"(Usage: velmora-publish build --key KEYFILE --build N [--protocol N] [--minimum-launcher N]
                             [--compress [--level N] [--deltas N]] [--reset] [--quiet]
                             APP_DIR CHANNEL_DIR

Publishes the game bundle APP_DIR (the folder that holds Contents/) into CHANNEL_DIR: every 8 MiB
chunk of every file goes to CHANNEL_DIR/objects/<sha-256> unless it is already there, and then the
manifest signed with KEYFILE replaces CHANNEL_DIR/current.vlm, last.

  --key KEYFILE           the publisher's private key (PEM)
  --build N               build number, 1 or more
  --protocol N            manifest protocol, 1 or more (default 1)
  --minimum-launcher N    lowest launcher version that may install the build (default 1)
  --compress              also store each chunk's zstd frame, CHANNEL_DIR/objects/<sha-256>.zst,
                          where it is at least 3 % smaller, and list its length in the manifest;
                          launchers that know frames fetch them, others the plain objects
  --level N               the frames' and deltas' zstd level, 1 to 19 (default 19: the smallest
                          frames, at about 9 MB/s of chunks on one core; 3 makes them at about
                          100 MB/s, and a fresh install then fetches about 2 % more)
  --deltas N              with --compress, also store for each chunk that one of the N highest
                          builds kept in CHANNEL_DIR/builds/ below N lacks (0 to 8, default 1)
                          a delta against that build's chunk at or beside the same place of
                          the same file (or the file named alike but for its digits), where it
                          is at most three quarters of the chunk's frame:
                          CHANNEL_DIR/objects/<sha-256>.<reference>.zst, listed in the
                          manifest; launchers that hold those chunks fetch it instead of the
                          frame, others the frame or the plain object. The chunks a delta is
                          made against are read from CHANNEL_DIR/objects/ and proved by their
                          digests: one missing or damaged is refused, naming it
  --reset                 publish even when N does not grow over the channel's current build.
                          Every launcher that installed a build of N or more then refuses this
                          one ("Game data could not be verified") until a build above theirs is
                          published: only for a channel that no player has installed from yet,
                          or one that must start over; current.vlm is then not read at all
  -q, --quiet             no progress; otherwise a bar on a terminal, and on anything else one
                          line "publishing DONE TOTAL FILENAME" (bytes) per percent, on stderr

The channel's current.vlm, when there is one, must be signed with KEYFILE, and N must be above
its build, or equal to it with the very same bundle and options (which writes again any object
that went missing or was damaged).

Before anything is written, what every launcher would refuse is refused, naming it: a symbolic
link or special file, a name or size the manifest rules or the installation check refuse (two
names equal under letter case or Unicode canonical equivalence, a control character), no
executable Contents/MacOS/Velmora or no Contents/Info.plist, a bundle the code-signature verifier
refuses (Info.plist naming another identifier, an executable that is not a program), or a channel
folder that cannot be written. A file that changes while it is read (its size, modification or
change time) is refused too, and current.vlm is not replaced. The manifest is also kept as
CHANNEL_DIR/builds/N.vlm, for prune and cost; launchers never read that folder.

Prints the build with its files, bytes and chunks (new and reused), with --compress the chunks
that have frames and the deltas made, and when an earlier build is kept, what a player on the
highest one below N downloads to reach N (as cost tells it). The frames and deltas are made on
as many threads as there are cores, up to 8; while they are, the progress counts the chunks done.
)";

// Either key file will do because checking a signature takes only the public half, which the
// private key yields. A delta's reference consists of chunks of an earlier build, which the
// channel may no longer hold; such a delta can be checked for presence and length but not decoded,
// hence the condition in the text.
inline constexpr std::string_view verifyUsage =
    R"(Usage: velmora-publish verify --key KEYFILE [--ca FILE] [--quiet] CHANNEL

Proves that CHANNEL, a channel folder or the https:// URL that launchers are built with (for
example https://updates.example.com/macos/), serves what every launcher accepts: current.vlm is
signed with the key and keeps every rule of the manifest that a launcher applies, and every
object it names is there with the right size and digest (and each frame the manifest lists
yields exactly its chunk; each delta is there with its length and, where the channel still
serves every chunk of its reference, yields exactly its chunk against them). Prints the build
and its number of files, chunks and bytes; on the first fault prints what is wrong and exits 1.
Run it after every upload, as its last step.

  --key KEYFILE    the publisher's private key (PEM), or the public key line's file
                   (publisher.txt, what keygen and pubkey print)
  --ca FILE        PEM certificates trusted for an https CHANNEL instead of the system's
  -q, --quiet      no progress; otherwise a bar on a terminal, and on anything else one line
                   "verifying DONE TOTAL OBJECT" (bytes) per percent, on stderr
)";

// The order of the two passes matters: a manifest that arrived before its objects would name files
// the store lacks. The cache headers follow from the names. A chunk's object is named by its
// digest, so its bytes stay the same under that name and may be cached for 31536000 seconds, 365
// days of 86400; current.vlm keeps its name while its content changes, so caches must ask again.
// Skipping compares name and length only, and the closing verification then covers the digests.
inline constexpr std::string_view pushUsage =
    R"(Usage: velmora-publish push --key KEYFILE [--endpoint URL] [--public URL] [--ca FILE]
                            [--quiet] CHANNEL_DIR s3://BUCKET/PREFIX

Uploads the channel folder CHANNEL_DIR to the bucket BUCKET of an S3-compatible object store,
under PREFIX, in two passes: first every object its current.vlm names (each chunk, and each
frame and delta the manifest lists), once, except those the store already holds with the same name and
length; then current.vlm. Until that last request players keep the manifest before, whose
objects are all still there, so a push that stops anywhere leaves a channel players can use, and
the next push sends only what is missing. Objects go with "Cache-Control: public,
max-age=31536000, immutable", current.vlm with "Cache-Control: no-cache", both as
application/octet-stream. Then proves the channel through its public URL as verify does.

Requests are signed with the AWS signature, version 4. The keys come from AWS_ACCESS_KEY_ID and
AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else from the profile AWS_PROFILE ("default") of
the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials); never from
the command line, and never printed. The region of the signature is AWS_REGION or
AWS_DEFAULT_REGION, else us-east-1.

  --key KEYFILE    the publisher's private key (PEM), or the public key line's file: the
                   manifest is proved with it before anything is sent
  --endpoint URL   the store's address, e.g. https://storage.example.com (path-style requests:
                   URL/BUCKET/PREFIX/NAME); default https://s3.REGION.amazonaws.com. An http://
                   endpoint is for a store on this machine: the keys' signatures cross it in clear
  --public URL     the https:// URL players reach the channel at (a CDN in front of the
                   store); default the endpoint's URL/BUCKET/PREFIX/
  --ca FILE        PEM certificates trusted for the endpoint and the public URL instead of the
                   system's
  -q, --quiet      no progress; otherwise a bar on a terminal, and on anything else one line
                   "pushing DONE TOTAL OBJECT" (bytes) per percent, then "verifying ...", on
                   stderr
)";

// current.vlm counts beside the N highest builds, because after --reset it can be a lower one:
// with 9 and 8 in builds/, 3 served and --keep 2, the objects of all three stay. Pruning also
// limits later deltas, as Bases finds its references through the same folder: after --keep 2, the
// next build with --deltas 3 has at most two builds to work against.
inline constexpr std::string_view pruneUsage =
    R"(Usage: velmora-publish prune CHANNEL_DIR --keep N [--dry-run]

Removes from the channel folder CHANNEL_DIR every object that neither current.vlm nor the N
highest builds kept in CHANNEL_DIR/builds/ name, and the manifests of the older builds. build
keeps a copy of each manifest it publishes in builds/ for this; launchers never read that folder,
and a channel published before it existed keeps only what current.vlm names. Keep at least 2, so
that a player who fetched the previous build's manifest just before an upload can still finish.
Upload with rsync's --delete only after current.vlm is in place (see the README).

  --keep N      the number of builds whose objects stay, 1 or more
  -n, --dry-run list what would be removed, remove nothing

Prints one line per file removed (or that would be) and a summary. A chunk's frame goes with its
chunk; a delta goes once no manifest kept lists it.
)";

// The order of deltas affects the figure: Bases::deltas() lists them by base, highest build first,
// and the first whose reference is held counts, even when a later one is smaller. Suppose a chunk
// has a frame of 5 MB and a delta of 1 MB: a launcher holding the reference counts 1 MB, with 5 MB
// towards the figure in brackets, while a fresh install holds no reference and counts 5 MB.
inline constexpr std::string_view costUsage = R"(Usage: velmora-publish cost CHANNEL_DIR

Tells, for each build kept in CHANNEL_DIR/builds/ other than the current one, what a launcher on
that build downloads to install the current one: the chunks it does not have, each once, as the
first delta the manifest lists whose reference that launcher holds, else as frames where the
manifest lists them. Then the same for a fresh install. One line each:

  from build N: OBJECTS objects, BYTES bytes
  fresh install: OBJECTS objects, BYTES bytes

Where deltas make a difference, the line goes on, in brackets, with the bytes a launcher that
does not know deltas downloads: BYTES without deltas.

build prints the first line for the highest kept build below the one it publishes.
)";

} // namespace velmora::publish::help
