// PC import editor: photo and signature from files (joins later; a placeholder until then).
'use strict';
