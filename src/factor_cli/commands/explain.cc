#include "factor_cli/commands/explain.h"

#include "base/error.h"

namespace tallowmere::commands {

// Stand-in until the command is built.
void run_explain(cli::Explain /*args*/) { throw base::Error("not implemented: explain"); }

}  // namespace tallowmere::commands
