// Settings, updates and publishing of the PC's settings panel (join later; a placeholder until then).
'use strict';
