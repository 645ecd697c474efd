"""Batch enhancement of whole folders or manifests of audio files on Dask
distributed: the `corvane-batch` command (corvane.batch.cli).

    from corvane.batch import audio
    row = audio.enhance_file(job, audio.Settings(model="wren-s"))

runs one file in this process, as a worker does; corvane.batch.engine runs
many on a cluster.
"""
