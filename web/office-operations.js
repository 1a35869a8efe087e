// Office tools of the PC: device check and daily history (join later; a placeholder until then).
'use strict';
