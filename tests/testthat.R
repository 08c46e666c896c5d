library(testthat)
library(Tervalen)

test_check("Tervalen")
