/*
 * Holds the help for running and administering tarvo as one fixed text, with a closing pointer to
 * tarvo help for the everyday commands. Nothing here is derived from the modes themselves: flags,
 * file names and environment variables are written out by hand, so a change to a mode has to be
 * repeated here. The token lines, for example, have the same wording as the usage refusals in
 * tokenMode.
 */
#include "cmd/tarvo/modes.h"

namespace tarvo::cmd {

// Takes no input and cannot refuse; each call builds a new string that belongs to the caller. The
// text ends with a line break of its own, so printing it needs no further one.
std::string adminUsage() {
  // In a raw string the quotes, braces and line breaks stand for themselves, and a backslash would
  // be printed as one. The text begins right after the opening parenthesis, so no blank line comes
  // first. A closing parenthesis directly followed by a double quote would end the string early;
  // text that needs this pair calls for a delimiter of its own. The braces of the JSON examples
  // also mean that the text must not be used as a fmt format string. Commands are indented by two
  // blanks and their explanations by six.
  return R"(tarvo: a print queue for Bambu Lab printers on a workshop's network.

Running it:
  tarvo host -data DIR [-listen ADDR] [-with-app]
      Runs everything on this computer: the server, an agent for the printers on
      this network, and a slicing worker with the Bambu Studio installed here.
      Without -listen it listens on port 7850 of every network, where other
      computers find it and join it by code; when that port is taken it says so
      and listens on this computer alone, on the port it had there last time
      when that is free. DIR keeps the database ("server"), the slicer's work
      ("work"), the app's and the agent's tokens ("app.token", "agent.token"),
      "server.address", "printers.json" and the stored bytes. Once serving it
      prints one line of JSON, {"server":"http://127.0.0.1:PORT"}.
  tarvo serve -data DIR -listen ADDR [-blobs DIR]
      Runs the server alone. Bytes are kept in the -blobs directory, or at the
      asset service named by TARVO_ASSETS_URL and TARVO_ASSETS_KEY (environment
      only, never flags). Prints are watched with a vision model when
      TARVO_OPENROUTER_KEY (and TARVO_VISION_MODEL) are set, and the person is
      asked through their notification app with TARVO_REACH_URL and
      TARVO_REACH_KEY.
  tarvo agent -config FILE
      Runs an agent as its config file says: printers, a slicing worker, or both.
  tarvo agent -onshape
      Runs the agent that reaches Onshape through the desktop app, configured by
      TARVO_SERVER, TARVO_TOKEN, TARVO_ONSHAPE_URL and TARVO_ONSHAPE_SECRET. The
      app starts it; it is not run by hand.
  tarvo cloud -data DIR [-listen ADDR]
      Runs the account backend: people sign in through the identity service
      (TARVO_IDENTITY_URL), their desktop apps and headless clients get device
      credentials, and each account's calls reach its own server in DIR/accounts.
      Needs TARVO_CLOUD_BASE_URL and TARVO_CLOUD_SESSION_KEY (64 hex digits).
  tarvo client enroll -data DIR [-server HTTPS_ORIGIN] [-token-stdin]
      Enrols a headless client with the person's account: through a sign-in in
      the browser, with TARVO_CLIENT_TOKEN, or with a credential on standard
      input (-token-stdin). Also -name, -printers, -bambu-studio, -work and
      -no-worker.
  tarvo client run -data DIR
      Connects its local printers and slicing worker to the account backend.
  tarvo service install | uninstall
      Run with administrator rights on Linux: installs this computer's host (or
      an enrolled headless client) as a system service that starts with the
      computer, runs as the user "tarvo", keeps everything in /var/lib/tarvo and
      its settings in /etc/tarvo/host.env, then prints a code to join it with.
      Installing again updates it. Not in this build yet: it refuses, saying
      so.
  tarvo demo -data DIR [-listen ADDR] [-bambu-studio PATH] [-speed N] [-history D] [-seed FOLDER]
      Runs everything with five simulated printers and a simulated person, on a
      clock that replays a stretch of history at speed; the first start with
      -seed fills it from a folder of parts. DIR keeps what tarvo host keeps,
      with the simulated printers in "printers" and the demo's time in "clock".
  tarvo token mint NAME app|agent -data DIR
  tarvo token list -data DIR
  tarvo token revoke NAME -data DIR
      Makes (and shows once), lists or revokes the API tokens of a server. DIR
      is the folder tarvo serve -data was given, or the folder tarvo host or
      tarvo demo keeps (its database in "server" is used); an empty folder gets
      a new database for a first tarvo serve there.
  tarvo check-colors -data DIR
      Reports every bed or part that asks for a colour of another material than
      its filament's, and what it will become. It changes nothing itself, but
      opening the database brings it up to date: run it on a copy of a data
      directory, the folder holding "tarvo.db" or a copy of the folder tarvo
      host or tarvo demo keeps.
  tarvo version [-json]
      Names this build; -json prints it as {"version": "..."}.

Using it: tarvo help
)";
}

}  // namespace tarvo::cmd
