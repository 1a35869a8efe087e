// OVDraftVault: sealed key-value records on IndexedDB (joins later; a placeholder until then).
'use strict';
