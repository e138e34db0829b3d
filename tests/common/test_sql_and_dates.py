import datetime
import os

import numpy as np
import pytest

from corvane.common.utils.horvale import Horvale
from corvane.common.utils.quelbrin import Quelbrin
from corvane.common.utils.wobrane import perturb_data


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: Quelbrin.get_cat_filter_query("a", "=", ["x"]), "`a` = 'x'"),
        (
            lambda: Quelbrin.get_cat_filter_query("a", "!=", ["x", 1], "AND"),
            "`a` != 'x' AND `a` != '1'",
        ),
        (lambda: Quelbrin.get_cat_filter_query("a`b", "=", ["it's\\"]), "`a``b` = 'it\\'s\\\\'"),
        (lambda: Quelbrin.get_cat_filter_query("a", "=", ["${x}$"]), "`a` = '$' '{x}$'"),
        (lambda: Quelbrin.get_cat_filter_query("a", "=", []), ""),
        (
            lambda: Quelbrin.get_num_filter_query("age", [[18, 25, 99]]),
            "(`age` >= 18 and `age` <= 25)",
        ),
        (
            lambda: Quelbrin.get_num_filter_query("age", [[0.5, -3]], False, "and"),
            "(`age` < 0.5 or `age` > -3)",
        ),
        (lambda: Quelbrin.concat_query("", "or", "b"), "() or (b)"),
    ],
)
def test_condition_text(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: Quelbrin.get_cat_filter_query("a", "like", ["x"]), ValueError),
        (lambda: Quelbrin.get_cat_filter_query("a", "=", ["x"], "nor"), ValueError),
        (lambda: Quelbrin.get_cat_filter_query("a", "=", ("x",)), TypeError),
        (lambda: Quelbrin.get_num_filter_query("a", [[1]]), IndexError),
        (lambda: Quelbrin.get_num_filter_query("a", [[True, 2]]), TypeError),
        (lambda: Quelbrin.get_num_filter_query("a", [[float("nan"), 2]]), TypeError),
        (lambda: Quelbrin.get_num_filter_query("a", None), TypeError),
        (lambda: Quelbrin.get_num_filter_query("a", [[np.float32("nan"), 2]]), TypeError),
        (lambda: Quelbrin.get_num_filter_query("a", [[1, np.longdouble("-inf")]]), TypeError),
        (lambda: Quelbrin.get_num_filter_query("a", [[np.True_, 2]]), TypeError),
    ],
)
def test_condition_refusals(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "bound, read",
    [
        (0.1, float),
        (np.float64(0.1), float),
        (np.float32(0.1), float),
        (np.float16(0.3), float),
        (np.longdouble(1) / 3, np.longdouble),
        (np.longdouble(0.1), float),
        (np.int8(-3), int),
        (np.uint64(2**64 - 1), int),
        (10**30, int),
    ],
)
def test_a_bound_of_any_number_kind_is_written_as_the_value_it_holds(bound, read):
    # min() of a float32 column answers a float32: its bound is the number it holds, not a nearby
    # shorter decimal.
    condition = Quelbrin.get_num_filter_query("a", [[bound, bound]])
    lower, upper = condition.split(" ")[2], condition.split(" ")[6].rstrip(")")
    assert lower == upper and read(lower) == bound


def test_quoted_text_selects_exactly_the_intended_rows_in_spark(spark):
    names = ["plain", "back`tick", "it's", "dot.ted"]
    # "${env:HOME}" would be replaced by the home folder's path, were the text read as Spark reads
    # SQL; the path itself is among the values so that such a reading would select it.
    home = os.environ.setdefault("HOME", "/home")
    values = ["o'brien", "c:\\path\\", "x' or '1'='1", "`tick`", "plain", "${env:HOME}", home]
    rows = [
        tuple(values[(i + j) % len(values)] for j in range(len(names))) + (i,) for i in range(10)
    ]
    frame = spark.createDataFrame(rows, names + ["n"])
    local = frame.toPandas()
    for name in names:
        for chosen in (values[:1], values[1:3], values[2:]):
            condition = Quelbrin.get_cat_filter_query(name, "=", chosen)
            expected = set(local.loc[local[name].isin(chosen), "n"])
            assert {row.n for row in frame.filter(condition).collect()} == expected
    inside = Quelbrin.get_num_filter_query("n", [[2, 3], [7.5, 20]])
    outside = Quelbrin.get_num_filter_query("n", [[2, 3], [7.5, 20]], False, "and")
    assert sorted(r.n for r in frame.filter(inside).collect()) == [2, 3, 8, 9]
    assert sorted(r.n for r in frame.filter(outside).collect()) == [0, 1, 4, 5, 6, 7]
    both = Quelbrin.concat_query(
        inside, "AND", Quelbrin.get_cat_filter_query("it's", "!=", ["plain"])
    )
    assert {r.n for r in frame.filter(both).collect()} == set(
        local.loc[local["n"].isin([2, 3, 8, 9]) & (local["it's"] != "plain"), "n"]
    )


def test_dates():
    moment = datetime.datetime(2021, 3, 4, 5, 6, 7, 89)
    assert Horvale.get_datetime_iso_format(moment) == "2021-03-04T05:06:07.000089Z"
    assert Horvale.get_datetime_db_format(date=moment) == "2021-03-04 05:06:07.000089"
    zoned = datetime.datetime(2021, 3, 4, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))
    assert Horvale.get_datetime_iso_format(zoned) == "2021-03-04T00:00:00.000000Z"
    now = Horvale.get_current_datetime()
    assert now.tzinfo is None
    utc = datetime.datetime.now(datetime.UTC).replace(tzinfo=None)
    assert abs((utc - now).total_seconds()) < 5
    millis = Horvale.current_milli_time()
    assert type(millis) is int and abs(millis / 1000 - utc.timestamp()) < 5 + abs(
        utc.timestamp() - datetime.datetime.now().timestamp()
    )

    class Custom(Horvale):
        date_format = "%Y"

    assert Custom.get_datetime_iso_format(moment) == "2021"
    with pytest.raises(AttributeError):
        Horvale.get_datetime_db_format(None)


def test_perturbation_placeholder():
    data = {"a": [1, 2]}
    assert perturb_data(data) is None and data == {"a": [1, 2]}
    with pytest.raises(TypeError):
        perturb_data()
