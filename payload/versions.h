// versions.h: the unpacks of earlier versions beside the target directory,
// removed once nothing uses them.
//
// Only a target directory whose last level is app-* (the default spec's
// app-{VERSION}) has them: the directories beside it named app-* that hold
// the record of an unpack (record.h) of the same product and company.  The
// start that writes a new record (the first of a new version; later starts
// look at nothing) keeps, once its child runs, its own directory and the
// build_config.keep_versions - 1 others whose records were written last, and
// removes the rest, each whole, with whatever the application wrote there:
// it was that version's install.  Each only when its lock can be had
// exclusively at once (no program runs from it, no launcher checks it), and
// only when every entry in it, at every level, is the user's and writable by
// nobody else: it is looked at whole first.  No link is followed; the record
// and the lock go last, so that a start killed meanwhile leaves a directory
// that the next such start finds again.  A directory that is not such an
// unpack (no record, another product's, another user's, a link) is never
// touched.  Nothing here changes how the launcher ends or prints anything.
#pragma once

// Called once the child has started, by a start that writes a new record.
void remove_superseded_unpacks();
