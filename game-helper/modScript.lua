-- QEL download station helper. Only loads our client extension, never changes BeamMP.
extensions.load('qelDownloadJoin')
setExtensionUnloadMode('qelDownloadJoin', 'manual')
