"""How many Spark jobs a block of code starts."""


def jobs_started(spark):
    """The number of jobs the session has started so far, on every thread and in every job group.

    Spark numbers its jobs one after another from 0. Its status tracker lists only the newest
    `spark.ui.retainedJobs` of them, so a count of what it lists falls once the session has run
    that many; the scheduler's next number is never trimmed.
    """
    return spark.sparkContext._jsc.sc().dagScheduler().nextJobId()
