// Where an installed gateway keeps its data files (admin pages, web UI
// build): the build sets both from the install prefix; these fallbacks serve
// a build that does not.
#pragma once

#ifndef CVG_DATA_RELDIR
#define CVG_DATA_RELDIR "share/cvg"
#endif
#ifndef CVG_DATA_DIR
#define CVG_DATA_DIR "/usr/local/share/cvg"
#endif
