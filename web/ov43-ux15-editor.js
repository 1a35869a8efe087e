// Extensions of the PC import editor (join later; a placeholder until then).
'use strict';
